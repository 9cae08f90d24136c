/*
 * Draws a top-down picture of the world's bounds, walls and obstacles with the base's path and
 * latest pose, encodes it as PNG and writes it to a file named on the control channel. Projection
 * maps world metres to pixels at one scale, and draw passes every shape through it. world_png
 * reads WIDTH, HEIGHT and FILE from the command line, takes the world and path from the robot
 * model and fills the command's result. world_picture_command binds world_png to a robot model it
 * holds by reference, so that model must outlive the command.
 */
#include "world_picture.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

namespace robot_bridge_sim {

namespace {

// North up: world y grows upwards, image rows downwards. The world's bounds
// fill the picture but for a margin, at one scale for both axes.
class Projection {
  public:
    Projection(const World& w, int width, int height) {
        // The margin is a twentieth of the smaller side, and at least 4 pixels. For a 400 x 300
        // picture it is 15, and the scale is the smaller of 370 and 270 pixels divided by the
        // world's width and height in metres.
        const int margin = std::max(4, std::min(width, height) / 20);
        _scale = std::min((width - 2.0 * margin) / (w.max_x - w.min_x),
                          (height - 2.0 * margin) / (w.max_y - w.min_y));
        // This centres the world horizontally. For x in [-5, 5], a width of 400 and a scale of 27,
        // _x0 = (400 - 270) / 2 + 135 = 200, so x = 0 lands on the middle column.
        _x0 = (width - _scale * (w.max_x - w.min_x)) / 2 - _scale * w.min_x;
        // Rows grow downwards, so operator() subtracts scale * y from _y0. This puts max_y at the
        // top margin and centres the world vertically.
        _y0 = (height + _scale * (w.max_y - w.min_y)) / 2 + _scale * w.min_y;
    }
    cv::Point operator()(double x, double y) const {
        return {static_cast<int>(std::lround(_x0 + _scale * x)),
                static_cast<int>(std::lround(_y0 - _scale * y))};
    }
    // A length never drops below one pixel, so a small obstacle still shows as a dot.
    int length(double metres) const {
        return std::max(1, static_cast<int>(std::lround(_scale * metres)));
    }

  private:
    double _scale, _x0, _y0;
};

cv::Mat draw(const World& world, const std::vector<Pose>& path, int width, int height) {
    // OpenCV colours are blue, green, red, on a white background.
    cv::Mat img(height, width, CV_8UC3, cv::Scalar(255, 255, 255));
    const Projection at(world, width, height);
    // Lines are 1 pixel thick until the smaller side reaches 400 pixels, then grow by one for each
    // further 200.
    const int thick = std::max(1, std::min(width, height) / 200);
    // The bounds rectangle runs from the top-left corner (min_x, max_y) to the bottom-right corner
    // (max_x, min_y).
    cv::rectangle(img, at(world.min_x, world.max_y), at(world.max_x, world.min_y),
                  cv::Scalar(150, 150, 150), thick);
    for (const Wall& w : world.walls) {
        cv::line(img, at(w.x1, w.y1), at(w.x2, w.y2), cv::Scalar(40, 110, 170), 2 * thick);
    }
    for (const Obstacle& o : world.obstacles) {
        cv::circle(img, at(o.x, o.y), at.length(o.radius), cv::Scalar(40, 40, 220), cv::FILLED,
                   cv::LINE_AA);
    }
    std::vector<cv::Point> points;
    for (const Pose& p : path) points.push_back(at(p.x, p.y));
    cv::polylines(img, points, false, cv::Scalar(200, 90, 20), thick);
    // The base is a disc of 0.2 m, and at least 3 pixels, at the path's last pose. A 0.4 m line
    // from its centre shows its heading theta.
    const Pose& base = path.back();
    const cv::Point centre = at(base.x, base.y);
    const int r = std::max(3, at.length(0.2));
    cv::circle(img, centre, r, cv::Scalar(40, 160, 40), cv::FILLED, cv::LINE_AA);
    cv::line(img, centre,
             at(base.x + 0.4 * std::cos(base.theta), base.y + 0.4 * std::sin(base.theta)),
             cv::Scalar(0, 90, 0), thick, cv::LINE_AA);
    return img;
}

void world_png(const RobotModel& robot, CommandLine& line, Json& result) {
    // Each side is limited to 16 to 4096 pixels by the command line's integer check.
    const int width = static_cast<int>(line.integer("WIDTH", 16, 4096));
    const int height = static_cast<int>(line.integer("HEIGHT", 16, 4096));
    // The rest of the line, spaces included, is the file name.
    const std::string file = line.rest();
    if (file.empty()) throw UsageError("FILE missing");
    const std::vector<Pose> path = robot.path();
    std::vector<uint8_t> png;
    // Encoded here and written with a plain open: the name is taken as it is,
    // whatever its extension says.
    if (!cv::imencode(".png", draw(robot.world(), path, width, height), png)) {
        throw std::runtime_error("the picture could not be encoded");
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // A failed open, write or close leaves the stream failed. One check then reports it with
    // errno's text.
    if (out) out.write(reinterpret_cast<const char*>(png.data()), png.size());
    if (out) out.close();
    if (!out) throw std::runtime_error("cannot write '" + file + "': " + std::strerror(errno));
    result = {{"file", file},
              {"width", width},
              {"height", height},
              {"bytes", png.size()},
              {"path_poses", path.size()}};
}

}  // namespace

// The lambda captures the robot model by reference, not by copy.
ModuleCommand world_picture_command(const RobotModel& robot) {
    return {"world_png", "world_png WIDTH HEIGHT FILE",
            "writes a top-down PNG of the world (bounds, walls, obstacles) and the base's path so "
            "far to FILE (the rest of the line, as it is)",
            [&robot](CommandLine& line, Json& result) { world_png(robot, line, result); }};
}

}  // namespace robot_bridge_sim
