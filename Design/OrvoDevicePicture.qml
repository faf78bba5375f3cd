import QtQuick
import Zendrift.Design

// A drawn tablet (150 by 210) or laptop (224 by 180) with the wallpaper on its screen and a soft
// shadow. Only the laptop's lid and base take the accent; the environment changes nothing.
Item {
    id: picture

    property bool tablet: true
    property orvoShellColor accent: OrvoShellColor.blue

    readonly property color tabletBody: Qt.rgba(0.19, 0.25, 0.30, 1)
    // The outline that casts the shadows, in the picture's coordinates.
    readonly property var silhouette: tablet
        ? [{x: 0, y: 0, width: 150, height: 210, radius: 23}]
        : [{x: 19, y: -7, width: 186, height: 138, radius: 25},
           {x: 0, y: 120, width: 224, height: 39, radius: 18},
           {x: 0, y: 119, width: 224, height: 34, radius: 16}]
    readonly property var hardShadowOffset: tablet ? Qt.point(3, 8) : Qt.point(0, 7)
    readonly property real hardShadowOpacity: tablet ? 0.16 : 0.12

    function offsetShapes(shapes, dx, dy, opacity) {
        return shapes.map(s => ({x: s.x + dx, y: s.y + dy, width: s.width, height: s.height, radius: s.radius,
                                 opacity: opacity}))
    }

    implicitWidth: tablet ? 150 : 224
    implicitHeight: tablet ? 210 : 180

    // The soft shadow of the whole picture, its hard shadow included.
    OrvoShadow {
        objectName: "softShadow"
        x: -spread
        y: -spread + 12
        width: picture.width + 2 * spread
        height: picture.height + 2 * spread + 20
        color: Qt.rgba(0, 0, 0, 0.08)
        blurRadius: 10
        shapes: picture.offsetShapes(picture.silhouette, picture.hardShadowOffset.x, picture.hardShadowOffset.y,
                                     picture.hardShadowOpacity)
                .concat(picture.offsetShapes(picture.silhouette, 0, 0, 1))
    }
    OrvoShadow {
        objectName: "hardShadow"
        x: picture.hardShadowOffset.x
        y: picture.hardShadowOffset.y
        width: picture.width
        height: picture.height + 20
        color: Qt.rgba(0, 0, 0, picture.hardShadowOpacity)
        shapes: picture.silhouette
    }

    Loader {
        anchors.fill: parent
        sourceComponent: picture.tablet ? tabletComponent : laptopComponent
    }

    Component {
        id: tabletComponent
        Item {
            objectName: "tablet"

            OrvoContinuousShape {
                anchors.fill: parent
                radius: 23
                fillColor: picture.tabletBody
            }
            OrvoContinuousShape {
                x: 7
                y: 7
                width: 136
                height: 196
                radius: 15
                fillColor: Qt.rgba(0.86, 0.91, 0.92, 1)
            }
            OrvoWallpaper {
                objectName: "wallpaper"
                x: 15
                y: 15
                width: 120
                height: 180
                cornerRadius: 8
            }
        }

    }

    Component {
        id: laptopComponent
        Item {
            objectName: "laptop"

            OrvoContinuousShape {
                objectName: "lid"
                x: 19
                y: -7
                width: 186
                height: 138
                radius: 25
                fillColor: picture.accent.color
            }
            OrvoContinuousShape {
                x: 30
                y: 4
                width: 164
                height: 116
                radius: 15
                fillColor: Qt.rgba(0.93, 0.95, 0.93, 1)
            }
            OrvoWallpaper {
                objectName: "wallpaper"
                x: 37
                y: 11
                width: 150
                height: 102
                cornerRadius: 7
            }
            OrvoContinuousShape {
                objectName: "base"
                y: 120
                width: 224
                height: 39
                radius: 18
                fillColor: picture.accent.color
            }
            OrvoContinuousShape {
                objectName: "deck"
                y: 119
                width: 224
                height: 34
                radius: 16
                fillGradient: [Qt.rgba(0.96, 0.96, 0.93, 1), Qt.rgba(0.80, 0.85, 0.85, 1)]
            }
            Row {
                x: (224 - width) / 2
                y: 123
                spacing: 5
                Repeater {
                    model: 9
                    OrvoContinuousShape {
                        width: 6
                        height: 7
                        radius: 1
                        fillColor: OrvoSystemColors.withOpacity(OrvoSystemColors.gray, 0.65)
                    }
                }
            }
        }
    }
}
