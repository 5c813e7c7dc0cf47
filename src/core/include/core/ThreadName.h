#pragma once

// NameThisThread for every layer above the platform's stand-ins.

#include "platform/ThreadName.h"
