// The whole Windows layer in one include.
#pragma once

#include "platform/eventlog.h"
#include "platform/export.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/uilanguage.h"
#include "platform/security.h"
#include "platform/sync.h"
#include "platform/version.h"
#include "platform/winerror.h"
#include "platform/winprintf.h"
#include "platform/wintypes.h"
