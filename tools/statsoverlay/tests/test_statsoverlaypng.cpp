// The compact and detailed views written to PNG and read back: each line's characters are
// where the text says (glyphs in the line's colour in every non-blank cell, none in blanks),
// the graph and its scale in the detailed view, and transparent background everywhere else.
#include <gtest/gtest.h>

#include <png.h>

#include <string>
#include <vector>

#include "testing/fakedevice.h"
#include "tools/statsoverlay/statsoverlaypreview.h"

namespace {

// One pixel as libpng writes it in PNG_FORMAT_RGBA. BRead has whole rows written straight into an
// array of these, so the four bytes must keep this order and size.
struct Rgba_t
{
	uint8 r, g, b, a;
	bool operator==(const Rgba_t &o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};

class CPicture
{
public:
	bool BRead(const std::string &path)
	{
		png_image image = {};
		image.version = PNG_IMAGE_VERSION;
		if (!png_image_begin_read_from_file(&image, path.c_str()))
			return false;
		// The begin call fills in the header fields, so the wanted format is set after it; the
		// finish call then converts to that format, whatever the file stores.
		image.format = PNG_FORMAT_RGBA;
		m_nWidth = int(image.width);
		m_nHeight = int(image.height);
		m_Pixels.resize(size_t(m_nWidth) * size_t(m_nHeight));
		return png_image_finish_read(&image, nullptr, m_Pixels.data(), m_nWidth * 4, nullptr) != 0;
	}
	// Does no range check: x and y must lie inside the picture that BRead loaded.
	const Rgba_t &At(int x, int y) const { return m_Pixels[size_t(y) * size_t(m_nWidth) + size_t(x)]; }
	// Counts exact matches, alpha included, so a blended or slightly different shade does not
	// count.
	int Count(const SDL_Rect &rect, const Rgba_t &color) const
	{
		int n = 0;
		for (int y = rect.y; y < rect.y + rect.h; ++y)
			for (int x = rect.x; x < rect.x + rect.w; ++x)
				n += At(x, y) == color;
		return n;
	}

	int m_nWidth = 0, m_nHeight = 0;
	std::vector<Rgba_t> m_Pixels;
};

const Rgba_t k_Clear = {0, 0, 0, 0};
const Rgba_t k_White = {255, 255, 255, 255};
const Rgba_t k_Warning = {255, 204, 0, 255};
const Rgba_t k_Blue = {0, 0, 255, 255};
const Rgba_t k_Turquoise = {0, 255, 255, 255};
const Rgba_t k_Red = {255, 0, 0, 255};

class StatsOverlayPNG : public ::testing::Test
{
protected:
	// Each test asserts that this name is not empty before it writes anything.
	void SetUp() override { m_dir = MakeTempDir("statsoverlay"); }
	void TearDown() override { RemoveTree(m_dir); }

	// Draws the view, writes it, reads it back, and checks the text lines; returns the mask
	// of pixels the text may cover.
	void WriteAndRead(bool bDetailed, CPicture *pPicture, std::vector<bool> *pAllowed)
	{
		// The ASSERT macros return from the function they stand in and need it to be void, so the
		// picture and the mask come back through pointers.
		SDL_Surface *pSurface = CreateStatsOverlayPreview(bDetailed);
		ASSERT_NE(nullptr, pSurface);
		const std::string path = m_dir + (bDetailed ? "/detailed.png" : "/compact.png");
		ASSERT_TRUE(BWriteOverlayPNG(pSurface, path.c_str(), false));
		SDL_FreeSurface(pSurface);
		ASSERT_TRUE(pPicture->BRead(path));
		ASSERT_EQ(k_nStatsOverlayWidth, pPicture->m_nWidth);
		ASSERT_EQ(k_nStatsOverlayHeight, pPicture->m_nHeight);

		pAllowed->assign(size_t(k_nStatsOverlayWidth) * k_nStatsOverlayHeight, false);
		StatsLine_t lines[k_nMaxStatsLines];
		// Builds the lines from the same figures the preview drew, so the expected text and its
		// positions follow any change of the sample data.
		const int nLines = BuildStatsLines(StatsPreviewFigures(), bDetailed, lines);
		for (int iLine = 0; iLine < nLines; ++iLine)
		{
			const StatsLine_t &line = lines[iLine];
			const char *psz = line.m_sText.String();
			const Rgba_t &color = line.m_bWarning ? k_Warning : k_White;
			const int nLen = int(strlen(psz));
			for (int i = 0; i < nLen; ++i)
			{
				// Character cells are 8 by 8 pixels and lie side by side: the cell of character 3
				// starts 24 pixels right of k_nStatsTextX.
				const SDL_Rect glyph = {k_nStatsTextX + 8 * i, line.m_nY, 8, 8};
				const int nInk = pPicture->Count(glyph, color);
				if (psz[i] == ' ')
					EXPECT_EQ(0, nInk) << "blank cell " << i << " of \"" << psz << "\"";
				else
					EXPECT_GT(nInk, 0) << "cell " << i << " ('" << psz[i] << "') of \"" << psz << "\"";
			}
			// The allowed block reaches one column and one row past the cells: ten characters get
			// 81 by 9 pixels.
			Allow(pAllowed, {k_nStatsTextX, line.m_nY, 8 * nLen + 1, 9});
		}
	}
	static void Allow(std::vector<bool> *pAllowed, const SDL_Rect &rect)
	{
		for (int y = rect.y; y < rect.y + rect.h; ++y)
			for (int x = rect.x; x < rect.x + rect.w; ++x)
				(*pAllowed)[size_t(y) * k_nStatsOverlayWidth + size_t(x)] = true;
	}
	static int CountOutsideAllowed(const CPicture &picture, const std::vector<bool> &allowed)
	{
		int n = 0;
		// A pixel counts when the mask does not cover it and any of its four channels differs from
		// zero.
		for (int y = 0; y < picture.m_nHeight; ++y)
			for (int x = 0; x < picture.m_nWidth; ++x)
				n += !allowed[size_t(y) * k_nStatsOverlayWidth + size_t(x)] && !(picture.At(x, y) == k_Clear);
		return n;
	}

	std::string m_dir;
};

TEST_F(StatsOverlayPNG, CompactViewHasItsThreeLinesOnAClearPlane)
{
	ASSERT_FALSE(m_dir.empty());
	CPicture picture;
	std::vector<bool> allowed;
	WriteAndRead(false, &picture, &allowed);
	EXPECT_EQ(0, CountOutsideAllowed(picture, allowed)) << "background elsewhere";
	EXPECT_GT(picture.Count({0, 219, 200, 8}, k_Warning), 0) << "the limiter line";
}

TEST_F(StatsOverlayPNG, DetailedViewHasTextScaleAndGraph)
{
	ASSERT_FALSE(m_dir.empty());
	CPicture picture;
	std::vector<bool> allowed;
	WriteAndRead(true, &picture, &allowed);

	// The scale: ticks 10 to 100 ms left of the graph half, labelled.
	const int nHalf = k_nStatsOverlayWidth / 2, x0 = nHalf - 1;
	// One row stands for one millisecond above row 255: the 10 ms tick is at row 245, the 100 ms
	// tick at row 155.
	for (int v = 10; v <= 100; v += 10)
		EXPECT_TRUE(picture.At(x0 - 2, 255 - v) == k_White) << "tick " << v;
	// Covers the ticks and labels: columns 607 to 644 and rows 141 to 250 when the overlay is 1280
	// wide.
	Allow(&allowed, {x0 - 32, 255 - 110 - 4, 38, 110});
	// The graph: the stacked series in the right half.
	Allow(&allowed, {nHalf, 0, nHalf, k_nStatsOverlayHeight});
	const SDL_Rect graph = {nHalf, 0, nHalf, k_nStatsOverlayHeight};
	EXPECT_GT(picture.Count(graph, k_Blue), 100);
	EXPECT_GT(picture.Count(graph, k_Turquoise), 100);
	EXPECT_GT(picture.Count(graph, k_Red), 100);
	// Looks at rows 0 to 174, which lie above the 80 ms row. The longest sample frame takes 57.9
	// ms and so ends well below them.
	EXPECT_EQ(0, picture.Count({nHalf, 0, nHalf, 255 - 80}, k_Red)) << "no frame took more than 80 ms";

	// Runs after both Allow calls, since the mask from WriteAndRead covers the text alone.
	EXPECT_EQ(0, CountOutsideAllowed(picture, allowed)) << "background elsewhere";
}

} // namespace
