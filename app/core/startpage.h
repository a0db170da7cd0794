// The built-in start page, shown when no company address is known or the person asks to
// change it. Served from memory (its address is about:blank); nothing is loaded from
// elsewhere. It posts {"account": text} and {"setup": true} through window.__halvoranPost
// (the link script) and defines __halvoranSay(text) for the app's answer.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quor::app {

// The page; the "Let others reach this computer" section only when setup lies beside
// the program.
std::string startPageHtml(bool setupBeside);

// Whether the setup program (named setupProgram) and its package's "agent.json" lie in
// the folder as regular files: then the app offers to set the computer up.
bool setupBeside(const std::filesystem::path& folder, const std::filesystem::path& setupProgram);

}  // namespace quor::app
