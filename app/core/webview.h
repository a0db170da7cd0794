// What the app's controller (controller.h) asks of the system around it: the web view it
// drives, and the desktop's shell. Each system's main implements both over its own web
// view (WebKitGTK, the system web view on Windows); tests implement them with recorders.
// Called on the window's thread only.
#pragma once

#include <cstdint>
#include <string>

namespace quor::app {

class WebView {
 public:
  virtual ~WebView() = default;
  // Loads an address as the view's document.
  virtual void navigate(const std::string& address) = 0;
  // Shows a page given as text; its address is "about:blank".
  virtual void showPage(const std::string& html) = 0;
  // Runs a script in the current document.
  virtual void runScript(const std::string& script) = 0;
  // Adds a script run in every document from now on, before the page's own; the number
  // removes it again.
  virtual uint64_t addDocumentScript(const std::string& script) = 0;
  virtual void removeDocumentScript(uint64_t id) = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Hands an address to the desktop's default handler (browser, mail program); an
  // error's text, or empty.
  virtual std::string open(const std::string& address) = 0;
  // Starts the setup program beside this one; an error's text, or empty.
  virtual std::string startSetup() = 0;
  // A message box titled "Halvoran" with the warning icon.
  virtual void box(const std::string& text) = 0;
};

}  // namespace quor::app
