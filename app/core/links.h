// Links that leave the company's site: the script every page runs so that such links and
// new windows go to the app instead of the web view, and the check of what the app then
// hands to the system's default handler. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quor::app {

// The address in its normalised form when it may be handed to the default handler: http
// or https with a host, or mailto. Anything else (file:, javascript:, custom schemes,
// no host) is none. What a command line could split on or quote with (blanks, control
// characters, quotes, < > \ ^ ` { | }, bytes beyond ASCII, and a "%" that starts no
// escape) is percent-encoded, since the system's handler may put the address into one.
std::optional<std::string> externalOK(std::string_view address);

// The address as a command line may carry it: the characters above percent-encoded.
std::string commandSafe(std::string_view address);

// Whether the web view may follow a navigation to the address itself: http, https, about,
// data and blob. file:, javascript: and every other scheme are never followed.
bool navigationAllowed(std::string_view address);

// The non-empty "open" text of a page's {"open": address} message, checked or not.
std::optional<std::string> openField(std::string_view message);
// The address of a page's {"open": address} message when externalOK accepts it.
std::optional<std::string> openRequest(std::string_view message);

// The script run in every page before its own: it defines window.__halvoranPost (object)
// that sends the object as JSON text through `postText`, a script function expression
// taking one text (the web view's message channel); replaces window.open; and in the
// capturing phase turns a click on a link to another origin, or to a new window, into a
// posted {"open": address}. Links with a download attribute are left alone.
std::string linkScript(std::string_view postText);

}  // namespace quor::app
