#pragma once

#include <gtest/gtest.h>

#include <string>

namespace halvorin::testsupport {

// Names each row of a parameterised table after its `name` field.
struct CaseName {
    template <typename Param> std::string operator()(const ::testing::TestParamInfo<Param>& row) const {
        return std::string(row.param.name);
    }
};

} // namespace halvorin::testsupport
