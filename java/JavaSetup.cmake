# Debian's own JDK, whatever else the machine has: javac, javac -h, jni.h
# and libjvm.so all come from it.
set(JAVA_HOME /usr/lib/jvm/default-java CACHE PATH "The JDK the Java bridges build with")
set(ENV{JAVA_HOME} ${JAVA_HOME})
set(Java_JAVA_EXECUTABLE ${JAVA_HOME}/bin/java CACHE FILEPATH "")
set(Java_JAVAC_EXECUTABLE ${JAVA_HOME}/bin/javac CACHE FILEPATH "")
set(Java_JAR_EXECUTABLE ${JAVA_HOME}/bin/jar CACHE FILEPATH "")
find_package(Java 17 REQUIRED COMPONENTS Development)
find_package(JNI REQUIRED)
include(UseJava)
