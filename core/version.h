// The server's version text: window title, greetings, the WebMail "Server:"
// header, --version and the console all show this one constant.
#pragma once

inline constexpr const char* kVersionText = "1.0.0.1";
