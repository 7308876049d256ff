// stats_overlay_png FOLDER: writes the compact and the detailed view of the statistics
// overlay, as the plane holds it and over a dark backdrop, for a person to look at.
#include <cstdio>
#include <string>

#include "tools/statsoverlay/statsoverlaypreview.h"

int main(int argc, char **argv)
{
	if (argc != 2)
	{
		fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
		return 2;
	}
	const std::string folder = argv[1];
	int nStatus = 0;
	for (bool bDetailed : {false, true})
	{
		SDL_Surface *pSurface = CreateStatsOverlayPreview(bDetailed);
		if (!pSurface)
		{
			fprintf(stderr, "Couldn't draw the overlay: %s\n", SDL_GetError());
			return 1;
		}
		const std::string base = folder + (bDetailed ? "/stats-detailed" : "/stats-compact");
		for (bool bBackdrop : {false, true})
		{
			const std::string path = base + (bBackdrop ? "-view.png" : ".png");
			if (BWriteOverlayPNG(pSurface, path.c_str(), bBackdrop))
				printf("%s\n", path.c_str());
			else
				nStatus = 1;
		}
		SDL_FreeSurface(pSurface);
	}
	return nStatus;
}
