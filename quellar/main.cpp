#include "format/image_mark.h"
#include "quellar/quellar.h"

// What this image is, for the packer: found in the file, never read here.
__attribute__((used, retain)) constexpr ImageMark kImageMark =
    MakeImageMark(kImageKindProgram, TESSALY_VERSION);

int main(int argc, char** argv) { return QuellarMain(argc, argv); }
