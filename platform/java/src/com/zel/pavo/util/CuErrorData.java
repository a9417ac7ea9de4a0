package com.zel.pavo.util;

/** What an error record says: error id, failure identifier, message. */
public class CuErrorData {
    private final int errorId;
    private final String ffdcId;
    private final String message;

    public CuErrorData(int errorId, String ffdcId, String message) {
        this.errorId = errorId;
        this.ffdcId = ffdcId;
        this.message = message;
    }

    public int getErrorId() { return errorId; }

    public String getFfdcId() { return ffdcId; }

    public String getMessage() { return message; }
}
