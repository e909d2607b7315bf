/*
 * Both public functions share the one presenter held in Presenter(); while it is empty,
 * ShowMessageBox takes the stderr path.
 */
#include "platform/message_box.h"

#include <cstdio>

namespace platform {

namespace {
MessageBoxPresenter& Presenter() {
  // Made on the first call, so it exists even for callers running during static initialization.
  static MessageBoxPresenter presenter;
  return presenter;
}
}  // namespace

void SetMessageBoxPresenter(MessageBoxPresenter presenter) { Presenter() = std::move(presenter); }

MsgAnswer ShowMessageBox(const std::string& text, const std::string& caption, MsgButtons buttons,
                         MsgAnswer default_answer) {
  if (Presenter()) return Presenter()(text, caption, buttons, default_answer);
  std::fprintf(stderr, "[%s] %s\n", caption.c_str(), text.c_str());
  std::fflush(stderr);
  return default_answer;
}

}  // namespace platform
