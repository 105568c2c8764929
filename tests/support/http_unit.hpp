#pragma once
// What the endpoint's unit tests stand on: Beast's and Asio's names as they use them, the bound on every
// wait, and a poll until something holds.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>

#include "support/eventually.hpp"

namespace webapi::httptest {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Bounds every wait of the tests so that a fault fails instead of hanging; not a measure of speed.
constexpr auto kPatience = std::chrono::seconds(20);

using test::eventually;  // bounded by kPatience, its default

}  // namespace webapi::httptest
