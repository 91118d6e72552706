// The entry of tarnwickctl (see ctl/ctl.h).
#include "ctl/ctl.h"

int main(int argc, char** argv) { return ctl::Main(argc, argv); }
