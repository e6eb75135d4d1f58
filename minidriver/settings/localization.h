// Chooses where the process's user-interface texts come from, once at process attach.
#pragma once

void loadLocalization();
