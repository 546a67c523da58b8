// Test helper of the engine's users: messages handed to one session, and the loop run until
// they are answered.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "mcp/server.hpp"

namespace kmcp::testing {

// Starts receive() for each message without waiting, then runs the loop until all are done
// (bounded); a message without a reply gives "<none>".
inline std::vector<std::string> sendToSession(boost::asio::io_context& io,
                                              const mcp::SessionPtr& session,
                                              const std::vector<std::string>& messages) {
  std::vector<std::string> replies(messages.size(), "<none>");
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto v = json::parse(messages[i]);
    EXPECT_TRUE(v.ok()) << messages[i];
    boost::asio::co_spawn(io, session->receive(*v),
                          [&replies, i](std::exception_ptr e, std::optional<std::string> reply) {
                            if (e) std::rethrow_exception(e);
                            if (reply) replies[i] = *reply;
                          });
  }
  io.run_for(std::chrono::seconds(10));
  io.restart();
  return replies;
}

inline std::string sendToSession(boost::asio::io_context& io, const mcp::SessionPtr& session,
                                 std::string message) {
  return sendToSession(io, session, std::vector{std::move(message)})[0];
}

}  // namespace kmcp::testing
