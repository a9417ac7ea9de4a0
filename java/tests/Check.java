import java.util.ArrayList;
import java.util.List;

/** The few checks the Java test mains share; main ends with exit status 1 on any failure. */
final class Check {
    private static final List<String> failures = new ArrayList<>();

    static void that(boolean ok, String what) {
        if (!ok) failures.add(what);
    }

    static void equal(Object want, Object got, String what) {
        that(java.util.Objects.equals(want, got), what + ": want " + want + ", got " + got);
    }

    interface Body {
        void run() throws Throwable;
    }

    /** Runs body and checks that it throws an instance of cls; returns the throwable. */
    static <T extends Throwable> T throwsA(Class<T> cls, Body body, String what) {
        try {
            body.run();
        } catch (Throwable t) {
            if (cls.isInstance(t)) return cls.cast(t);
            failures.add(what + ": threw " + t);
            return null;
        }
        failures.add(what + ": threw nothing");
        return null;
    }

    static void done(String name) {
        for (String f : failures) System.out.println("FAILED " + f);
        System.out.println(name + (failures.isEmpty() ? " passed" : " failed"));
        System.exit(failures.isEmpty() ? 0 : 1);
    }

    private Check() {}
}
