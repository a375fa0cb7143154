// The view runs every script the shell adds in each frame's document as it
// is created, sub-frames included; the shell's scripts are for the window's
// own page, its top-level document, alone. A page cannot redefine `window`
// or `top`, and none of its scripts has run yet.
if (window === window.top) {
  // @script: the shell puts each of its scripts here (web_view_host.cpp).
}
