// A program that is never run. zorv_engine_floor_check links the whole of one room of the
// engine into it beside only the rooms below that room, so that a call from the room into
// one above it is an undefined symbol and stops the build.
int main() { return 0; }
