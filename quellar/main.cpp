#include "quellar/quellar.h"

int main(int argc, char** argv) { return QuellarMain(argc, argv); }
