// The exceptions of the application core and the controllers.
//
// In C++ the family is flat: every class derives directly from ToviException,
// so a handler for ToviException catches them all. Python sees a tree of
// families instead (tovi.ToviControllerException catches every listener,
// arms, cameras, lidar, motion and sensors error, and so on); the second
// column of TOVI_EXCEPTION_CLASSES names the Python base of each type.
#pragma once

#include <exception>
#include <string>

class ToviException : public std::exception {
  public:
    explicit ToviException(const std::string& message) : message(message) {}
    ToviException(const ToviException&) = default;
    ToviException(ToviException&&) = default;
    ~ToviException() override = default;

    const char* what() const noexcept override { return message.c_str(); }

  private:
    std::string message;
};

// X(class, base of its Python type), in the order in which the module creates
// the Python types; every base precedes its members.
#define TOVI_EXCEPTION_CLASSES(X)                                   \
    X(ToviAbortException, ToviException)                            \
    X(ToviApplicationException, ToviException)                      \
    X(ToviInvalidAppNameException, ToviApplicationException)        \
    X(ToviCommServerModeException, ToviApplicationException)        \
    X(ToviValueException, ToviException)                            \
    X(ToviInvalidNumericRange, ToviValueException)                  \
    X(ToviInvalidRGBRange, ToviValueException)                      \
    X(ToviInvalidHSVRange, ToviValueException)                      \
    X(ToviControllerException, ToviException)                       \
    X(ToviListenerException, ToviControllerException)               \
    X(ToviListenerAlreadyCreated, ToviListenerException)            \
    X(ToviListenerUnknown, ToviListenerException)                   \
    X(ToviInvalidCallback, ToviListenerException)                   \
    X(ToviArmsException, ToviControllerException)                   \
    X(ToviArmsJointsPosition, ToviArmsException)                    \
    X(ToviArmsInvalidPose, ToviArmsException)                       \
    X(ToviArmsNoJointData, ToviArmsException)                       \
    X(ToviArmsNotValidArmName, ToviArmsException)                   \
    X(ToviArmsNotValidJointName, ToviArmsException)                 \
    X(ToviArmsNotMoving, ToviArmsException)                         \
    X(ToviArmsOutOfRange, ToviArmsException)                        \
    X(ToviCamerasException, ToviControllerException)                \
    X(ToviInvalidCameraName, ToviCamerasException)                  \
    X(ToviCameraNotEnabled, ToviCamerasException)                   \
    X(ToviLidarException, ToviControllerException)                  \
    X(ToviMotionException, ToviControllerException)                 \
    X(ToviSensorsException, ToviControllerException)                \
    X(ToviSensorsUnknownPath, ToviSensorsException)                 \
    X(ToviSensorsIncompatiblePath, ToviSensorsException)            \
    X(ToviSensorsInvalidPath, ToviSensorsException)                 \
    X(ToviSensorsInvalidColorName, ToviSensorsException)            \
    X(ToviCommunicationException, ToviException)                    \
    X(ToviNotInCommServerMode, ToviCommunicationException)          \
    X(ToviInCommServerMode, ToviCommunicationException)             \
    X(ToviCommNotRegisteredApp, ToviCommunicationException)         \
    X(ToviCommCommandAlreadyRegistered, ToviCommunicationException) \
    X(ToviCommNotRegisteredCommand, ToviCommunicationException)     \
    X(ToviNavigationException, ToviException)                       \
    X(ToviNavigationInProgress, ToviNavigationException)            \
    X(ToviNavigationNotInProgress, ToviNavigationException)         \
    X(ToviInteractionsException, ToviException)                     \
    X(ToviInteractionsUnknownGroup, ToviInteractionsException)      \
    X(ToviInteractionsNotValidID, ToviInteractionsException)

#define TOVI_DECLARE_EXCEPTION(Name, PythonBase)                              \
    class Name : public ToviException {                                       \
      public:                                                                 \
        explicit Name(const std::string& message) : ToviException(message) {} \
        Name(const Name&) = default;                                          \
        Name(Name&&) = default;                                               \
        ~Name() override = default;                                           \
    };
TOVI_EXCEPTION_CLASSES(TOVI_DECLARE_EXCEPTION)
#undef TOVI_DECLARE_EXCEPTION
