// The controller buttons the chord selectors offer: index = stored value (the 1-based bit of
// the button, 0 = not used).
.pragma library

const names = ["Not Used", "Cross", "Moon", "Box", "Pyramid", "Dpad Left", "Dpad Right", "Dpad Up", "Dpad Down",
               "L1", "R1", "L3", "R3", "Options", "Share", "Touchpad", "Guide"]

// A local path as a file URL whose "#", "%" and "?" stay part of the path.
function fileUrl(path) {
    return "file://" + String(path).split("/").map(encodeURIComponent).join("/")
}
