// The account lookup service that finds an account id by its public user name.
.pragma library

// Build configuration: a placeholder until the build supplies the service's address (https only).
var origin = "https://account-lookup.invalid"  // PLACEHOLDER

function setOrigin(value) { origin = value }

// GET origin + "/search.php?username=<encoded name>"; done(accountId, null) or done(null, errorText).
function lookUp(name, done) {
    const request = new XMLHttpRequest()
    request.onreadystatechange = function () {
        if (request.readyState !== XMLHttpRequest.DONE)
            return
        let answer = null
        try {
            answer = JSON.parse(request.responseText)
        } catch (e) {
            answer = null
        }
        if (answer === null || typeof answer !== "object") {
            done(null, "invalid answer")
        } else if (answer.encoded_id) {
            done(String(answer.encoded_id), null)
        } else {
            done(null, String(answer.error !== undefined ? answer.error : "invalid answer"))
        }
    }
    request.open("GET", origin + "/search.php?username=" + encodeURIComponent(name))
    request.send()
}
