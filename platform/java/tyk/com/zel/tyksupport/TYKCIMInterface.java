package com.zel.tyksupport;

/** Stand-in for the console's information-model class. Its answers come from the
 * environment: TYKCIM_CECS, TYKCIM_PARTITIONS and TYKCIM_ACTIVE are comma-separated lists
 * (unset or empty: an empty array); with TYKCIM_THROW set every method throws. setKeyOnCEC
 * answers 100 * machine length + 10 * key length + the length argument, so that a caller
 * sees all three arrive. */
public class TYKCIMInterface {
    private static void maybeThrow() {
        if (System.getenv("TYKCIM_THROW") != null)
            throw new IllegalStateException("the console is not available");
    }

    private static String[] list(String variable) {
        maybeThrow();
        String v = System.getenv(variable);
        return v == null || v.isEmpty() ? new String[0] : v.split(",", -1);
    }

    public static String[] getCECList() { return list("TYKCIM_CECS"); }

    public static String[] getPartitionList() { return list("TYKCIM_PARTITIONS"); }

    public static String[] getActivePartitionList() { return list("TYKCIM_ACTIVE"); }

    public static int setKeyOnCEC(String machine, String key, int length) {
        maybeThrow();
        return 100 * machine.length() + 10 * key.length() + length;
    }
}
