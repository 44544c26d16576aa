#include "desktop/src/main/run_app.h"

int main(int argc, char** argv) { quilban::desktop::run_app(argc, argv); }
