#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/address_v4.hpp>

#include "net/socket_tools.h"

namespace corvane::Net::NATT {

// Owns one UDP socket from its binding until a punch towards the peer hands it
// over (or fails). Made by Create, held by shared pointer.
class UDPHolePuncher {
 public:
  // (the punched socket, now the receiver's, or kNoSocket; "[host]:port").
  using Completion = std::function<void(SOCKET socket, std::string name)>;

  // Probes from `local`; empty when the probe fails or the router does not
  // keep source ports.
  static std::shared_ptr<UDPHolePuncher> Create(const boost::asio::ip::address_v4& local,
                                                unsigned short port);

  virtual ~UDPHolePuncher() = default;
  // A fresh socket on `local` (a random port unless one was given and is
  // free); both outputs 0 on failure.
  virtual bool Bind(boost::asio::ip::address_v4& external, unsigned short& port) = 0;
  // Punches towards host:port on a thread of its own; the completion runs
  // exactly once, on that thread.
  virtual void Launch(const std::string& host, const std::string& port,
                      Completion completion) = 0;
  // Closes the socket if held and waits for the worker (not when called on it).
  virtual void Shutdown() = 0;
  virtual void Wait() = 0;
  // Ends the punch (its completion reports no socket) without waiting for the
  // worker; the socket is closed once the worker let go of it.
  virtual void Stop() = 0;
};

}  // namespace corvane::Net::NATT
