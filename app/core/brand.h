// The build settings the desktop app and setup share: the domain every company's address
// lives under, the one further fixed host that is also a company address, and the
// product's public web site (opened when there is no company address at all).
#pragma once

#include <string_view>

namespace quor::app {

#ifndef QUOR_ACCOUNT_DOMAIN
#define QUOR_ACCOUNT_DOMAIN "halvoran.app"
#endif
#ifndef QUOR_EXTRA_HOST
#define QUOR_EXTRA_HOST "go.halvoran.app"
#endif
#ifndef QUOR_PUBLIC_SITE
#define QUOR_PUBLIC_SITE "https://halvoran.app/"
#endif

inline constexpr std::string_view kAccountDomain = QUOR_ACCOUNT_DOMAIN;
inline constexpr std::string_view kExtraHost = QUOR_EXTRA_HOST;
inline constexpr std::string_view kPublicSite = QUOR_PUBLIC_SITE;

}  // namespace quor::app
