// The client's process entry: the start-up steps of the real program.
#include "app/productstartup.h"

int main(int argc, char **argv) { return real_main(argc, argv, ProductStartupSteps::defaults()); }
