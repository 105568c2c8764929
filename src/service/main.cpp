// Placeholder until the service host lands: the executable exists so the build and the tests link.
int main() { return 0; }
