.pragma library

// The audio sources as every view names them, in the order the pickers list
// them. The first is the default of a live task and of a new template: it
// works on every platform.
var list = [
    { value: "microphone", text: "麦克风" },
    { value: "loopback", text: "系统内录" },
    { value: "screencapture", text: "系统音频" }
]

var defaultSource = "microphone"

function textOf(value) {
    for (var i = 0; i < list.length; ++i) {
        if (list[i].value === value) return list[i].text
    }
    return value || ""
}
