// The one export macro: everything else stays hidden in the shared libraries.
#pragma once

#define MD_EXPORT extern "C" __attribute__((visibility("default")))
#define WINAPI
