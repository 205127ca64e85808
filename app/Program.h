#pragma once

#include <functional>

class Form1;

// Everything main does: set the program up, build the window with the real services, show it
// centred, and run the event loop. `shown` runs once the window is on screen.
int runProgram(int &argc, char **argv, const std::function<void(Form1 &)> &shown = {});
