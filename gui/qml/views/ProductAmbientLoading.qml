// The animated scene shown while the portal page loads: drifting particles and soft ribbons
// over a dark background, with a busy indicator and a message below the centre.
// Every part is a shader item drawn by the scene graph's render thread; the GUI thread advances the
// whole scene in steps of `stepMs` rather than every display frame, and the window is redrawn
// whole for each step: the background with its glow in one opaque pass evaluated at the corners
// of a coarse grid, the ribbons and particles added over it directly. Under a software renderer
// the cost goes with the pixels each step writes (the window's clear, the background pass, the
// ribbons' strips), so the scene takes a step about seven times a second; drawing the background
// or the ribbons from a texture costs more per pixel than drawing them again. The scene's motion
// is slow enough to show in steps, and every part moves by the time elapsed.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

Item {
    id: loading

    property string message: qsTr("Carregando...")
    property bool showParticles: true

    readonly property real waveSpeed: 0.35
    readonly property real amplitude: 1.00
    readonly property int ribbonCount: 10
    readonly property real frequency: 1.65
    readonly property color primaryColor: Qt.rgba(0.96, 0.97, 1.0, 0.90)
    readonly property color secondaryColor: Qt.rgba(0.71, 0.76, 0.86, 0.35)
    readonly property color backgroundColor: "#040406"
    readonly property alias canvas: canvas

    // Time between two steps of the animation. The particles' movement is given per frame of
    // `frameMs`; a step moves them by as many frames as its time holds, so their speed stays.
    readonly property int stepMs: 150
    readonly property int frameMs: 16

    // A shader item receives colours premultiplied; the scene's colours are given their alpha
    // in the shaders, from the scene's own alphas.
    function opaque(c) { return Qt.rgba(c.r, c.g, c.b, 1) }

    // Number of segments a ribbon is drawn with at the width w.
    function ribbonSteps(w) { return Math.min(120, Math.max(60, Math.floor(w / 14))) }

    // The background with the soft glow around the centre, one opaque pass.
    ShaderEffect {
        anchors.fill: parent
        blending: false
        mesh: GridMesh { resolution: Qt.size(48, 27) }
        readonly property size size: Qt.size(width, height)
        readonly property color background: loading.backgroundColor
        vertexShader: "../shaders/ambientglow.vert.qsb"
        fragmentShader: "../shaders/ambientglow.frag.qsb"
    }

    // The scene's state, which the shader items follow: its time, its particles, the busy
    // indicator's arc and the number of steps drawn.
    Item {
        id: canvas
        objectName: "ambientCanvas"
        anchors.fill: parent

        property real timeSec: 0
        property var particles: []
        property int paints: 0
        property real spinnerStart: 0
        property real spinnerSpan: 0
        property double lastStepAt: 0
        property double spinnerMs: 0

        function seedParticles() {
            if (!(width > 0 && height > 0))
                return
            const list = []
            for (let i = 0; i < 36; ++i) {
                list.push({
                    x: Math.random() * width,
                    y: Math.random() * height,
                    radius: 0.7 + 1.8 * Math.random(),
                    vx: 0.12 + 0.38 * Math.random(),
                    vy: (Math.random() - 0.5) * 0.18,
                    baseAlpha: 0.15 + 0.50 * Math.random(),
                    pulseSpeed: 0.5 + 1.0 * Math.random(),
                    pulseOffset: 2 * Math.PI * Math.random()
                })
            }
            particles = list
            placeParticles()
        }

        Component.onCompleted: seedParticles()
        onWidthChanged: seedParticles()
        onHeightChanged: seedParticles()

        // The arc of the busy indicator after ms of running (radians, clockwise from three
        // o'clock): it grows from 10 to 300 degrees and shrinks back from its start in turns of
        // 700 ms while the whole turns twice in 4.2 s.
        function spinnerArc(ms) {
            const degree = Math.PI / 180
            const turn = Math.floor(ms / 1400)
            const f = (ms % 700) / 700
            const base = turn * 290 + ms / 4200 * 720
            if (ms % 1400 < 700)
                return { start: base * degree, span: (10 + (1 - (1 - f) * (1 - f)) * 290) * degree }
            const start = base + f * f * 290
            return { start: start * degree, span: (base + 300 - start) * degree }
        }

        function placeParticles() {
            for (let i = 0; i < dots.count; ++i) {
                const p = particles[i]
                const dot = dots.itemAt(i)
                if (!p || !dot)
                    continue
                const r = 2.2 * p.radius
                dot.x = p.x - r
                dot.y = p.y - r
                dot.width = dot.height = 2 * r
                dot.alpha = p.baseAlpha * (0.5 + 0.5 * Math.sin(p.pulseSpeed * timeSec + p.pulseOffset))
            }
        }

        // One step of the animation, dt seconds after the previous one.
        function step(dt) {
            const w = width
            const h = height
            if (!(w > 0 && h > 0))
                return
            timeSec = (timeSec + loading.waveSpeed * dt) % 100000
            const t = timeSec
            const frames = dt * 1000 / loading.frameMs
            if (loading.showParticles) {
                for (const p of particles) {
                    p.x += p.vx * frames
                    p.y += (p.vy + 0.12 * Math.sin(0.3 * t + p.pulseOffset)) * frames
                    if (p.x > w + 10) p.x = -10
                    if (p.y > h + 10) p.y = -10
                    if (p.y < -10) p.y = h + 10
                }
                placeParticles()
            }
            spinnerMs += dt * 1000
            const arc = spinnerArc(spinnerMs)
            spinnerStart = arc.start % (2 * Math.PI)
            spinnerSpan = arc.span
            paints++
        }

        Timer {
            interval: loading.stepMs
            repeat: true
            triggeredOnStart: true
            running: loading.visible
            onRunningChanged: canvas.lastStepAt = Date.now()
            onTriggered: {
                // Timers run late on a busy machine: the scene follows the clock, a long pause
                // (hidden, stopped) counts as one step.
                const now = Date.now()
                const ms = Math.min(Math.max(now - canvas.lastStepAt, 0), 4 * loading.stepMs)
                canvas.lastStepAt = now
                canvas.step(ms / 1000)
            }
        }

        Repeater {
            model: loading.ribbonCount
            delegate: ShaderEffect {
                required property int index
                anchors.fill: parent
                mesh: GridMesh { resolution: Qt.size(loading.ribbonSteps(canvas.width), 1) }
                readonly property size size: Qt.size(width, height)
                readonly property real timeSec: canvas.timeSec
                readonly property real ribbon: index
                readonly property real breath: (0.5 * Math.sin(0.7 * timeSec + 0.5 * index) + 0.5) * 26 + 7
                readonly property real frequency: loading.frequency
                readonly property real amplitude: loading.amplitude
                readonly property real strength: 1 - index / loading.ribbonCount
                readonly property real bodyAlpha: (0.035 + 0.075 * strength) * (0.85 + 0.15 * Math.sin(timeSec + index))
                readonly property vector4d filamentAlpha: Qt.vector4d(filament(0), filament(1), filament(2), 0)
                readonly property color primary: loading.opaque(loading.primaryColor)
                readonly property color secondary: loading.opaque(loading.secondaryColor)
                function filament(k) { return (0.18 + 0.45 * strength) * (0.65 + 0.35 * Math.sin(1.2 * timeSec + index + k)) }
                vertexShader: "../shaders/ambientribbon.vert.qsb"
                fragmentShader: "../shaders/ambientribbon.frag.qsb"
            }
        }

        Repeater {
            id: dots
            model: loading.showParticles ? canvas.particles.length : 0
            onItemAdded: canvas.placeParticles()
            delegate: ShaderEffect {
                property real alpha: 0
                readonly property color primary: loading.opaque(loading.primaryColor)
                readonly property color secondary: loading.opaque(loading.secondaryColor)
                fragmentShader: "../shaders/ambientparticle.frag.qsb"
            }
        }
    }

    Column {
        anchors.horizontalCenter: parent.horizontalCenter
        y: loading.height * 0.7 - height / 2
        spacing: 14

        BusyIndicator {
            id: busy
            anchors.horizontalCenter: parent.horizontalCenter
            width: 44
            height: 44
            running: loading.visible
            palette.dark: "#dceef8"
            Material.accent: "#dceef8"
            // The style's own indicator animates every display frame; this one follows the
            // scene's steps.
            contentItem: ShaderEffect {
                implicitWidth: 32
                implicitHeight: 32
                opacity: busy.running ? 1 : 0
                readonly property size size: Qt.size(width, height)
                readonly property real startAngle: canvas.spinnerStart
                readonly property real spanAngle: canvas.spinnerSpan
                readonly property real penWidth: Math.ceil(Math.min(width, height) / 12)
                readonly property color color: busy.Material.accentColor
                fragmentShader: "../shaders/ambientspinner.frag.qsb"
            }
        }
        Label {
            objectName: "loadingMessage"
            anchors.horizontalCenter: parent.horizontalCenter
            text: loading.message
            color: "#f2f5f7"
            font.pixelSize: 18
            font.weight: Font.Normal
            font.letterSpacing: 0.35
        }
    }
}
