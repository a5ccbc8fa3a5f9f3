// Serves a router on a loopback port for the length of a test.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "http/listener.h"
#include "http/router.h"

namespace agent::testing {

class ServedRouter {
 public:
  explicit ServedRouter(const http::Router& router, const std::string& host = "127.0.0.1",
                        http::ListenerOptions options = {})
      : listener_(router, options) {
    auto bound = listener_.Bind(host + ":0");
    EXPECT_TRUE(bound) << bound.error();
    host_ = host;
    if (!bound) return;
    thread_ = std::thread([this] { listener_.Serve(); });
    while (!listener_.serving()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ServedRouter() {
    if (!thread_.joinable()) return;
    listener_.Stop();
    thread_.join();
  }
  ServedRouter(const ServedRouter&) = delete;
  ServedRouter& operator=(const ServedRouter&) = delete;

  int port() const { return listener_.port(); }
  // A client of this listener that never follows redirects.
  httplib::Client Client() const {
    httplib::Client client(host_, port());
    client.set_read_timeout(60, 0);
    return client;
  }

 private:
  http::Listener listener_;
  std::string host_;
  std::thread thread_;
};

}  // namespace agent::testing
