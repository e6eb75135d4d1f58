// A tiny stand-in kit file: it only says which file and which release it is.
#define BIOKIT_EXPORT extern "C" __attribute__((visibility("default")))

BIOKIT_EXPORT const char* BioKit_FileName() { return BIOKIT_FILE; }
BIOKIT_EXPORT int BioKit_Release() { return BIOKIT_RELEASE; }
