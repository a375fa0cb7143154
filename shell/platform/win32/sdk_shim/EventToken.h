// The WebView2 SDK header asks for <EventToken.h>; mingw-w64 ships the same
// declarations as <eventtoken.h>, which a case-sensitive file system does not
// find under the other spelling.
#pragma once
#include <eventtoken.h>
