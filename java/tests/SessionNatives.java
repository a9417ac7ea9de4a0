/** Test natives that put commands into a command group (libhubjni_test). */
final class SessionNatives {
    static {
        System.loadLibrary("hubjni_test");
    }

    /** Adds an asynchronous enumerate of a class to the group. */
    static native void addEnumerate(long group);

    private SessionNatives() {}
}
