#include "minidriver/card/capabilities.h"

bool g_bioServiceFound = false;
