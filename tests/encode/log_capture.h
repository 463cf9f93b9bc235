#pragma once

#include "lomund/test/log_capture.h"

namespace lomund::encode::test {
using lomund::test::LogCapture;
}  // namespace lomund::encode::test
