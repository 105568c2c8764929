// The live-state exchange over TLS: the broker's certificate must chain to the system trust store and name
// the host asked for. A broker of the test's own serves TLS with a certificate for "localhost" from a test
// CA; the trust store is pointed at that CA (or another one) through SSL_CERT_FILE, as OpenSSL reads it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "support/fleet_sim.hpp"
#include "support/mqtt_watch.hpp"
#include "webapi.dao.mqttInfo.hpp"

namespace webapi::test {
namespace {

namespace fs = std::filesystem;

void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

bool listening(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

class MqttTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::system("command -v mosquitto >/dev/null && command -v openssl >/dev/null") != 0) return;
    dir = fs::temp_directory_path() / ("webapi-mqtt-tls-" + randomMqttClientId());
    fs::create_directories(dir);
    const std::string d = dir.string();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    for (const std::string ca : {"ca", "other-ca"}) {
      run("openssl req -x509" + ec + "-keyout " + d + "/" + ca + ".key -out " + d + "/" + ca +
          ".pem -days 2 -subj /CN=" + ca);
    }
    std::ofstream(dir / "ext.cnf") << "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
                                      "extendedKeyUsage=serverAuth\n";
    run("openssl req" + ec + "-keyout " + d + "/server.key -out " + d + "/server.csr -subj /CN=localhost");
    run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
        "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/ext.cnf");
    // The broker drops root rights for its own user, which must still read the files.
    run("chmod -R a+rX " + d);

    plainPort = unusedLoopbackPort();
    tlsPort = unusedLoopbackPort();
    std::ofstream(dir / "mosquitto.conf")
        << "per_listener_settings false\nallow_anonymous true\npersistence false\nlog_dest none\n"
        << "listener " << plainPort << " 127.0.0.1\n"
        << "listener " << tlsPort << " 127.0.0.1\n"
        << "certfile " << d << "/server.pem\nkeyfile " << d << "/server.key\n";
    const std::string conf = (dir / "mosquitto.conf").string();
    const char* argv[] = {"mosquitto", "-c", conf.c_str(), nullptr};
    if (posix_spawnp(&broker, "mosquitto", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      broker = -1;
    for (int i = 0; i < 300 && broker > 0 && !(listening(plainPort) && listening(tlsPort)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sim = std::make_unique<TFleetSim>("127.0.0.1", std::to_string(plainPort),
                                      std::vector<std::string>{"--serials", "T1,T2"});
  }
  static void TearDownTestSuite() {
    sim.reset();
    if (broker > 0) {
      kill(broker, SIGTERM);
      waitpid(broker, nullptr, 0);
    }
    if (!dir.empty()) fs::remove_all(dir);
  }
  void SetUp() override {
    if (broker <= 0 || !sim) GTEST_SKIP() << "needs mosquitto and openssl";
  }

  static inline fs::path dir;
  static inline pid_t broker = -1;
  static inline int plainPort = 0, tlsPort = 0;
  static inline std::unique_ptr<TFleetSim> sim;
};

TEST_F(MqttTls, OnlyATrustedCertificateForTheHostAskedForCarriesTheExchange) {
  struct {
    const char* host;
    const char* trusted;  // the CA the trust store holds
    bool answered;
  } const cases[] = {
      {"localhost", "ca.pem", true},
      {"127.0.0.1", "ca.pem", false},  // the certificate names localhost only
      {"localhost", "other-ca.pem", false},
  };
  TMachineList machines(2);
  machines[0].Serial = "T1";
  machines[1].Serial = "T2";
  for (const auto& c : cases) {
    setenv("SSL_CERT_FILE", (dir / c.trusted).c_str(), 1);
    TMQTTSettings settings;
    settings.Fill(c.host, "", "", tlsPort, true, "");
    TMQTTInfoDao dao(settings);
    const std::string result = dao.GetCurrentState(machines);
    EXPECT_EQ(result != "[]", c.answered) << c.host << " trusting " << c.trusted << ": " << result;
  }
  unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace webapi::test
