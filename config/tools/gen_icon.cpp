// Draws the application icon at build time: 1024 by 1024 RGBA, a rounded square with a
// diagonal gradient and a light ring, anti-aliased, with fully transparent corners.
// Usage: corvanta_gen_icon <output.rgba>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int kSize = 1024;
constexpr double kMargin = 48;     // transparent border around the square
constexpr double kRadius = 200;    // corner radius of the square
constexpr double kRingOuter = 300; // the ring in the middle
constexpr double kRingInner = 210;

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// Signed distance to a rounded square centred in the picture (negative inside).
double rounded_square_distance(double x, double y) {
    double half = kSize / 2.0 - kMargin;
    double qx = std::fabs(x - kSize / 2.0) - (half - kRadius);
    double qy = std::fabs(y - kSize / 2.0) - (half - kRadius);
    double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
    return outside + std::min(std::max(qx, qy), 0.0) - kRadius;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output.rgba>\n", argv[0]);
        return 2;
    }
    std::vector<uint8_t> rgba(static_cast<size_t>(kSize) * kSize * 4);
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            double px = x + 0.5, py = y + 0.5;
            double coverage = clamp01(0.5 - rounded_square_distance(px, py));
            double t = (px + py) / (2.0 * kSize);
            // Deep blue to teal.
            double r = 20 + 10 * t, g = 60 + 120 * t, b = 160 + 40 * t;
            double d = std::hypot(px - kSize / 2.0, py - kSize / 2.0);
            double ring = clamp01(0.5 - std::max(d - kRingOuter, kRingInner - d));
            r += (245 - r) * ring;
            g += (248 - g) * ring;
            b += (250 - b) * ring;
            uint8_t* p = &rgba[(static_cast<size_t>(y) * kSize + x) * 4];
            p[0] = static_cast<uint8_t>(std::lround(r));
            p[1] = static_cast<uint8_t>(std::lround(g));
            p[2] = static_cast<uint8_t>(std::lround(b));
            p[3] = static_cast<uint8_t>(std::lround(255 * coverage));
            if (p[3] == 0) p[0] = p[1] = p[2] = 0;
        }
    }
    std::FILE* f = std::fopen(argv[1], "wb");
    if (!f || std::fwrite(rgba.data(), 1, rgba.size(), f) != rgba.size() || std::fclose(f) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
