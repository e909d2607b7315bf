// Message boxes behind a seam: the desktop installs a presenter that shows a
// real dialog; without one (headless mode, tests) the text goes to standard
// error and the default answer is taken. Tests may install their own answers.
#pragma once

#include <functional>
#include <string>

namespace platform {

enum class MsgButtons { Ok, OkCancel, YesNo };
enum class MsgAnswer { Ok, Cancel, Yes, No };

using MessageBoxPresenter = std::function<MsgAnswer(const std::string& text, const std::string& caption,
                                                    MsgButtons buttons, MsgAnswer default_answer)>;

void SetMessageBoxPresenter(MessageBoxPresenter presenter);
MsgAnswer ShowMessageBox(const std::string& text, const std::string& caption, MsgButtons buttons,
                         MsgAnswer default_answer);

}  // namespace platform
