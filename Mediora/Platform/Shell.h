// What programs ask of the desktop: opening a web address in the user's
// browser, and the user's language.
#pragma once

#include <string>

namespace Mediora {

// Hands the address to xdg-open as one argument (no shell reads it) and
// does not wait for the browser. False when xdg-open cannot be started.
bool OpenWebAddress(const std::string& AAddress);

// The primary language of the user's locale as the system's language ids
// number them (LANG_CHINESE is 4, LANG_ENGLISH 9; 0 when unknown), read from
// LC_ALL, LC_MESSAGES or LANG.
int PrimaryLanguageID();

// The same from a locale name such as "zh_CN.UTF-8".
int PrimaryLanguageIDOf(const std::string& ALocale);

} // namespace Mediora
