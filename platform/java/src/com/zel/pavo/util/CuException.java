package com.zel.pavo.util;

/** An error of the native libraries: the error number and the address of its error record
 * (0 when there is none), which UtilApi renders and releases. */
public class CuException extends Exception {
    private final int errorNumber;
    private final long errorRecord;

    public CuException(int errorNumber, long errorRecord, String message) {
        super(message);
        this.errorNumber = errorNumber;
        this.errorRecord = errorRecord;
    }

    public CuException(int errorNumber, long errorRecord) {
        this(errorNumber, errorRecord, null);
    }

    public CuException(String message) { this(0, 0, message); }

    public int getErrorNumber() { return errorNumber; }

    public long getErrorRecord() { return errorRecord; }
}
