// Which company the desktop app shows: the company address rules, the user's own
// "account.json" and the opener file setup leaves beside the program, what a person types
// on the start page, the start page's requests, and the computer's name handed to the
// company's own pages. Pure functions over files and text; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quor::app {

inline constexpr std::string_view kAccountFile = "account.json";
inline constexpr std::string_view kOpenerFile = "halvoran-open.json";

// The company address form of text: scheme "://" lower-cased host (with a port only on a
// loopback host) "/", or the error "not a Halvoran account address".
Result<std::string> accountURL(std::string_view text);

// The checked address in folder/name ({"url": address}). Errors: the read error, "its
// settings file cannot be read" for other content, or the address check's error.
Result<std::string> readAccountFile(const std::filesystem::path& folder, std::string_view name);

// Writes {"url": address} to appData/account.json (0600) after checking the address.
Result<void> saveUserAccount(const std::filesystem::path& appData, std::string_view address);

class AppLog;
// The user's own address when it reads and checks, else the opener file's, else empty.
// A file that is there but cannot be used is logged.
std::string chooseAccount(const std::optional<std::filesystem::path>& appData, const std::filesystem::path& programFolder,
                          const AppLog& log);

// What the start page's field gives: the address to keep and the one to open (the
// keep address plus a link fragment when the pasted link had a valid one).
struct AccountChoice {
  std::string keep;
  std::string open;
};
Result<AccountChoice> accountInput(std::string_view typed);

// An address typed on the start page taken as the person's choice: checked, kept in the
// app data folder when there is one, and logged. A refusal is logged too; its text is for
// the page.
Result<AccountChoice> takeStartPageAddress(const std::optional<std::filesystem::path>& appData, std::string_view typed,
                                           const AppLog& log);

// A start-page request: {"account": text} (taken whenever the key is present) or
// {"setup": true}; anything else is none.
struct StartRequest {
  enum class Kind { Account, Setup } kind;
  std::string text;
};
std::optional<StartRequest> startRequest(std::string_view message);

// scheme "://" host of an address; empty without either.
std::string pageOrigin(std::string_view address);
// The text as a JSON string literal (quotes included), safe inside a script.
std::string jsString(std::string_view text);
// A script for every document that gives a page of exactly that origin the read-only
// window property "__halvoranComputer"; empty when origin or name is empty.
std::string computerScript(std::string_view origin, std::string_view name);
// The computer's name from a host name: up to the first dot (when the dot is not the
// first character), trimmed.
std::string computerNameFrom(std::string_view hostname);
// computerNameFrom the system's host name; empty when it cannot be read.
std::string computerName();

}  // namespace quor::app
