// The listening socket of one service and the socket of one accepted
// connection; both forward their notifications to the main window object.
#pragma once

#include "platform/async_socket.h"

class CServerDlg;

class CListeningSocket : public platform::CAsyncSocket {
 public:
  explicit CListeningSocket(CServerDlg* owner) : owner_(owner) {}
  ~CListeningSocket() override = default;
  void OnAccept(int error) override;

 private:
  CServerDlg* owner_;
};

class CClientSocket : public platform::CAsyncSocket {
 public:
  explicit CClientSocket(CServerDlg* owner) : owner_(owner) {}
  ~CClientSocket() override = default;
  int Send(const void* data, int len) override { return CAsyncSocket::Send(data, len); }
  // Sends a whole reply text.
  int SendText(const std::string& text) { return Send(text.data(), static_cast<int>(text.size())); }
  void OnReceive(int error) override;
  void OnClose(int error) override;

 private:
  CServerDlg* owner_;
};
