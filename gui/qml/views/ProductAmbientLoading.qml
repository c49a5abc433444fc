// The animated scene shown while the portal page loads: drifting particles and soft ribbons
// over a dark background, with a busy indicator and a message below the centre.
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

    // Number of segments a ribbon is drawn with at the width w.
    function ribbonSteps(w) { return Math.min(120, Math.max(60, Math.floor(w / 14))) }

    function waveOffset(r, n, p, t) {
        const e = p + 0.12 * r
        const f = frequency
        const y1 = Math.sin(2.8 * f * n + 0.9 * t + e) * 0.18
        const y2 = Math.sin(5.2 * f * n - 1.3 * t + 1.5 * e) * 0.09
        const y3 = Math.cos(8.4 * f * n + 0.6 * t + 0.8 * e) * 0.04
        const envelope = Math.pow(Math.max(0, Math.sin(Math.PI * n)), 0.45)
        return (y1 + y2 + y3) * amplitude * envelope
    }

    Rectangle {
        anchors.fill: parent
        color: loading.backgroundColor
    }

    Canvas {
        id: canvas
        objectName: "ambientCanvas"
        anchors.fill: parent
        renderStrategy: Canvas.Threaded

        property real timeSec: 0
        property var particles: []
        property int paints: 0

        function rgba(c, a) {
            return "rgba(%1, %2, %3, %4)".arg(Math.round(c.r * 255)).arg(Math.round(c.g * 255))
                .arg(Math.round(c.b * 255)).arg(Math.max(0, Math.min(1, a)))
        }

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
        }

        Component.onCompleted: seedParticles()
        onWidthChanged: seedParticles()
        onHeightChanged: seedParticles()

        // Draws a path through the points, smoothed by quadratic curves that end at the midpoints.
        function smoothThrough(ctx, pts, first) {
            if (first)
                ctx.moveTo(pts[0].x, pts[0].y)
            else
                ctx.lineTo(pts[0].x, pts[0].y)
            for (let i = 1; i < pts.length - 1; ++i) {
                const mx = (pts[i].x + pts[i + 1].x) / 2
                const my = (pts[i].y + pts[i + 1].y) / 2
                ctx.quadraticCurveTo(pts[i].x, pts[i].y, mx, my)
            }
            ctx.lineTo(pts[pts.length - 1].x, pts[pts.length - 1].y)
        }

        onPaint: {
            const w = width
            const h = height
            if (!(w > 0 && h > 0))
                return
            const ctx = getContext("2d")
            // The context keeps its state between paints: each paint starts from a saved one.
            ctx.save()
            try {
                paintScene(ctx, w, h)
            } finally {
                ctx.restore()
            }
            paints++
        }

        function paintScene(ctx, w, h) {
            const t = timeSec
            const c = h / 2
            ctx.globalCompositeOperation = "source-over"
            ctx.clearRect(0, 0, w, h)
            const glow = ctx.createRadialGradient(w / 2, c, 0, w / 2, c, 0.55 * Math.max(w, h))
            glow.addColorStop(0.0, "rgba(240, 245, 255, 0.08)")
            glow.addColorStop(0.4, "rgba(200, 220, 255, 0.02)")
            glow.addColorStop(0.8, "rgba(0, 0, 0, 0)")
            ctx.fillStyle = glow
            ctx.fillRect(0, 0, w, h)

            if (loading.showParticles) {
                ctx.globalCompositeOperation = "lighter"
                for (const p of particles) {
                    p.x += p.vx
                    p.y += p.vy + 0.12 * Math.sin(0.3 * t + p.pulseOffset)
                    if (p.x > w + 10) p.x = -10
                    if (p.y > h + 10) p.y = -10
                    if (p.y < -10) p.y = h + 10
                    const alpha = p.baseAlpha * (0.5 + 0.5 * Math.sin(p.pulseSpeed * t + p.pulseOffset))
                    const r = 2.2 * p.radius
                    const g = ctx.createRadialGradient(p.x, p.y, 0, p.x, p.y, r)
                    g.addColorStop(0.0, rgba(loading.primaryColor, alpha))
                    g.addColorStop(0.5, rgba(loading.secondaryColor, 0.3 * alpha))
                    g.addColorStop(1.0, "rgba(0, 0, 0, 0)")
                    ctx.fillStyle = g
                    ctx.beginPath()
                    ctx.arc(p.x, p.y, r, 0, 2 * Math.PI)
                    ctx.fill()
                }
            }

            ctx.globalCompositeOperation = "lighter"
            const steps = loading.ribbonSteps(w)
            for (let r = 0; r < loading.ribbonCount; ++r) {
                const nr = r / loading.ribbonCount
                const phase = 0.28 * r
                const breath = (0.5 * Math.sin(0.7 * t + 0.5 * r) + 0.5) * 26 + 7
                const centre = [], top = [], bottom = []
                for (let s = 0; s <= steps; ++s) {
                    const n = s / steps
                    const x = n * w
                    const y = c + loading.waveOffset(r, n, phase, t) * 0.38 * h
                    const spread = breath * Math.sin(Math.PI * n) * (1 + 0.3 * Math.cos(4 * n + t))
                    centre.push({ x: x, y: y })
                    top.push({ x: x, y: y - spread })
                    bottom.push({ x: x, y: y + spread })
                }

                const bodyAlpha = (0.035 + 0.075 * (1 - nr)) * (0.85 + 0.15 * Math.sin(t + r))
                const body = ctx.createLinearGradient(0, c - 100, w, c + 100)
                body.addColorStop(0.0, "rgba(0, 0, 0, 0)")
                body.addColorStop(0.2, rgba(loading.secondaryColor, 0.55 * bodyAlpha))
                body.addColorStop(0.5, rgba(loading.primaryColor, bodyAlpha))
                body.addColorStop(0.8, rgba(loading.secondaryColor, 0.45 * bodyAlpha))
                body.addColorStop(1.0, "rgba(0, 0, 0, 0)")
                ctx.beginPath()
                smoothThrough(ctx, top, true)
                smoothThrough(ctx, bottom.slice().reverse(), false)
                ctx.closePath()
                ctx.fillStyle = body
                ctx.fill()

                for (let k = 0; k < 3; ++k) {
                    const factor = k - 1
                    const pts = centre.map((pt, i) => ({ x: pt.x, y: pt.y + factor * 0.8 * breath * Math.sin(Math.PI * i / steps) }))
                    const a = (0.18 + 0.45 * (1 - nr)) * (0.65 + 0.35 * Math.sin(1.2 * t + r + k))
                    const stroke = ctx.createLinearGradient(0, 0, w, 0)
                    stroke.addColorStop(0.0, "rgba(255,255,255,0)")
                    stroke.addColorStop(0.15, rgba(loading.secondaryColor, 0.45 * a))
                    stroke.addColorStop(0.5, rgba(loading.primaryColor, a))
                    stroke.addColorStop(0.85, rgba(loading.secondaryColor, 0.35 * a))
                    stroke.addColorStop(1.0, "rgba(255,255,255,0)")
                    ctx.beginPath()
                    smoothThrough(ctx, pts, true)
                    ctx.lineWidth = k === 1 ? 1.3 : 0.75
                    ctx.strokeStyle = stroke
                    ctx.stroke()
                }
            }
        }

        NumberAnimation on timeSec {
            from: 0
            to: 100000
            duration: 100000 / loading.waveSpeed * 1000
            loops: Animation.Infinite
            running: loading.visible
            onStarted: canvas.requestPaint()
        }

        Timer {
            interval: 16
            repeat: true
            running: loading.visible
            onTriggered: canvas.requestPaint()
        }
    }

    Column {
        anchors.horizontalCenter: parent.horizontalCenter
        y: loading.height * 0.7 - height / 2
        spacing: 14

        BusyIndicator {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 44
            height: 44
            running: loading.visible
            palette.dark: "#dceef8"
            Material.accent: "#dceef8"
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
