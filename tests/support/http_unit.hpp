#pragma once
// What the endpoint's unit tests stand on: Beast's and Asio's names as they use them, the bound on every
// wait, and a poll until something holds.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <thread>

namespace webapi::httptest {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Bounds every wait of the tests so that a fault fails instead of hanging; not a measure of speed.
constexpr auto kPatience = std::chrono::seconds(20);

// Polls Pred until it holds (true) or kPatience has passed (false).
template <class Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace webapi::httptest
