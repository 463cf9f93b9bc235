#pragma once

#include "lomund/test/helper_process.h"
