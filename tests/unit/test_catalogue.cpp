#include <gtest/gtest.h>
#include "quorixlib/models.hpp"
TEST(Catalogue, Placeholder) { EXPECT_EQ(quorixlib::DEVICE_MODELS().size(), 13u); }
