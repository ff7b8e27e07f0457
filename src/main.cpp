/*
 * Hands the process arguments to the shell, which runs the application.
 */
#include "desktop_app.h"

int main(int argc, char** argv) { halvo::shell::run(argc, argv); }
