/*
 * Checks on a live GL context that it is a 3.3 core profile and that the quad renderer builds
 * targets whose flags and output count follow the build_target arguments.
 */
#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include "gpu_fixture.hpp"
#include "render/quads.hpp"

using namespace render::quads;

TEST(QuadsGpu, ContextIsCoreThreeThree) {
    REQUIRE_GL();
    EXPECT_EQ(render_test::gl_context()->version(), "3.3");
    GLint mask = 0;
    glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &mask);
    EXPECT_TRUE(mask & GL_CONTEXT_CORE_PROFILE_BIT);
}

TEST(QuadsGpu, BuildsBothTargetKinds) {
    REQUIRE_GL();
    QuadRenderer r;
    for (bool scene : {false, true}) {
        // With the first argument true the flags are LINEAR_OUTPUT | PREMULTIPLY; the third
        // argument only changes the output count, 2 for a scene target and 1 otherwise.
        auto t = r.build_target(true, true, scene);
        ASSERT_TRUE(t.has_value()) << t.error();
        EXPECT_EQ(t->flags(), LINEAR_OUTPUT | PREMULTIPLY);
        EXPECT_EQ(t->outputs(), scene ? 2u : 1u);
    }
    auto plain = r.build_target(false, true, false);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->flags(), PREMULTIPLY);
}
