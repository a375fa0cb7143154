#include "resize_edge.h"

#include <gtest/gtest.h>

namespace tamber {
namespace {

struct Case {
  int x;
  int y;
  ResizeEdge edge;
};

// A 392 x 560 window with a 5-pixel band: corners reach 10 pixels along
// each edge.
TEST(ResizeEdge, NamesTheEdgeOrCornerUnderEachPoint) {
  const Case cases[] = {
      {200, 300, ResizeEdge::none},
      {5, 300, ResizeEdge::none},
      {4, 300, ResizeEdge::left},
      {0, 300, ResizeEdge::left},
      {387, 300, ResizeEdge::right},
      {391, 300, ResizeEdge::right},
      {386, 300, ResizeEdge::none},
      {200, 0, ResizeEdge::top},
      {200, 4, ResizeEdge::top},
      {200, 5, ResizeEdge::none},
      {200, 555, ResizeEdge::bottom},
      {200, 559, ResizeEdge::bottom},
      {0, 0, ResizeEdge::top_left},
      {9, 2, ResizeEdge::top_left},
      {2, 9, ResizeEdge::top_left},
      {10, 2, ResizeEdge::top},
      {2, 10, ResizeEdge::left},
      {391, 0, ResizeEdge::top_right},
      {382, 3, ResizeEdge::top_right},
      {381, 3, ResizeEdge::top},
      {0, 559, ResizeEdge::bottom_left},
      {3, 550, ResizeEdge::bottom_left},
      {391, 559, ResizeEdge::bottom_right},
      {382, 557, ResizeEdge::bottom_right},
      {388, 550, ResizeEdge::bottom_right},
      {388, 549, ResizeEdge::right},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(edge_at(c.x, c.y, 392, 560, 5), c.edge) << c.x << "," << c.y;
  }
}

TEST(ResizeEdge, PointsOutsideTheWindowOrWithoutABandAreOnNoEdge) {
  EXPECT_EQ(edge_at(-1, 300, 392, 560), ResizeEdge::none);
  EXPECT_EQ(edge_at(392, 300, 392, 560), ResizeEdge::none);
  EXPECT_EQ(edge_at(200, -1, 392, 560), ResizeEdge::none);
  EXPECT_EQ(edge_at(200, 560, 392, 560), ResizeEdge::none);
  EXPECT_EQ(edge_at(0, 0, 0, 0), ResizeEdge::none);
  EXPECT_EQ(edge_at(0, 300, 392, 560, 0), ResizeEdge::none);
}

// A window narrower than two bands still has a left and a right half, and
// each point goes to the nearer edge rather than always to one side.
TEST(ResizeEdge, InATinyWindowTheNearerEdgeWins) {
  EXPECT_EQ(edge_at(1, 20, 6, 40, 5), ResizeEdge::left);
  EXPECT_EQ(edge_at(4, 20, 6, 40, 5), ResizeEdge::right);
  EXPECT_EQ(edge_at(20, 1, 40, 6, 5), ResizeEdge::top);
  EXPECT_EQ(edge_at(20, 4, 40, 6, 5), ResizeEdge::bottom);
}

TEST(ResizeEdge, TheDefaultBandIsAFewPixels) {
  EXPECT_EQ(edge_at(resize_band - 1, 300, 392, 560), ResizeEdge::left);
  EXPECT_EQ(edge_at(resize_band, 300, 392, 560), ResizeEdge::none);
}

}  // namespace
}  // namespace tamber
