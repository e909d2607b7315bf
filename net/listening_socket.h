// The listening socket of one service; its accept notifications go to the
// connection layer.
#pragma once

#include "platform/async_socket.h"

class ConnectionDispatch;

class CListeningSocket : public platform::CAsyncSocket {
 public:
  explicit CListeningSocket(ConnectionDispatch* owner) : owner_(owner) {}
  ~CListeningSocket() override = default;
  void OnAccept(int error) override;

 private:
  ConnectionDispatch* owner_;
};
