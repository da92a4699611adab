// Precompiled for every test unit: the library set plus the test framework.
#pragma once
#include "library.h"

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
