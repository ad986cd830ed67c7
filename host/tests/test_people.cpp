// Removing, renaming and listing enrolled people on small feature files made
// of synthetic embeddings (no networks needed).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "host/files.h"
#include "host/people.h"
#include "host/recognition.h"
#include "svmFace.h"
#include "host/tests/synthetic_samples.h"
#include "test_util.h"

using namespace zvehost;

namespace {

// getline drops the newline and adds no empty entry after a final one, so the vector's size is the
// number of lines in the file.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The label the saved model gives the centre of label's samples.
int predicted(int label) {
  SVM_FACE_LIBSVM classifier;
  classifier.loadModel(kSvmModel);
  // Copied into a local because samplesOf returns a temporary and predict is handed a pointer into
  // the embedding.
  Embedding probe = samplesOf(label)[10];
  float* feature = probe.data();
  // Sized only after loadModel, since the class count comes from the loaded model.
  std::vector<double> probabilities(static_cast<size_t>(classifier.nrClass));
  return classifier.predict(feature, probabilities.data());
}

class People : public ::testing::Test {
 protected:
  void SetUp() override {
    enrolPerson(3, "Ann Lee", samplesOf(3));
    enrolPerson(5, "Bo", samplesOf(5));
    enrolPerson(7, "Cy <b>", samplesOf(7));
  }
  // As a member it is constructed before SetUp enrols anyone and destroyed after the test has
  // finished.
  TempWorkDir dir_;
};

TEST_F(People, ListsLabelsNamesAndCounts) {
  // Enrolling the same label under the same name again adds to that person, so Bo goes from 20 to
  // 40 embeddings and the list stays at three people.
  enrolPerson(5, "Bo", samplesOf(5));
  const std::vector<Person> people = listPeople();
  ASSERT_EQ(people.size(), 3u);
  const int labels[] = {3, 5, 7};
  const char* names[] = {"Ann Lee", "Bo", "Cy <b>"};
  const int counts[] = {20, 40, 20};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(people[i].label, labels[i]);
    EXPECT_EQ(people[i].name, names[i]);
    EXPECT_EQ(people[i].embeddings, counts[i]);
  }
  // One above the highest label in use (7 + 1), although 0 is free; an empty list starts at 0.
  EXPECT_EQ(unusedLabel(people), 8);
  EXPECT_EQ(unusedLabel({}), 0);
}

TEST_F(People, RemovalKeepsTheOtherLinesAndRetrains) {
  const std::vector<std::string> before = lines(ReadFile(kFeatureFile));
  ASSERT_EQ(before.size(), 60u);
  const RemovalResult r = removePerson(5);
  EXPECT_EQ(r.embeddings, 20);
  EXPECT_EQ(r.people, 2);

  // The other people's lines, byte for byte and in order.
  std::vector<std::string> expected(before.begin(), before.begin() + 20);
  // Skips indexes 20 to 39, which are Bo's lines because he was enrolled second.
  expected.insert(expected.end(), before.begin() + 40, before.end());
  EXPECT_EQ(lines(ReadFile(kFeatureFile)), expected);
  EXPECT_EQ(ReadFile(kNamesFile), "3 Ann Lee\n7 Cy <b>\n");
  EXPECT_FALSE(Exists(std::string(kFeatureFile) + ".new"));
  EXPECT_FALSE(Exists(std::string(kNamesFile) + ".new"));

  // The model no longer knows label 5 and still tells the others apart.
  SVM_FACE_LIBSVM classifier;
  EXPECT_EQ(classifier.loadModel(kSvmModel), 2);
  EXPECT_EQ(predicted(3), 3);
  EXPECT_EQ(predicted(7), 7);
  // The probe of the removed person still gets an answer from the two remaining classes; it just
  // must not be 5.
  EXPECT_NE(predicted(5), 5);
  Recogniser recogniser;
  EXPECT_TRUE(recogniser.ready());
  EXPECT_EQ(recogniser.classes(), 2);
}

TEST_F(People, LastRemovalLeavesAnEmptyFolderThatTakesEnrolmentsAgain) {
  // With the last person gone there is nothing to train on, so the model file has to disappear
  // instead of still covering someone removed.
  for (int label : {7, 3, 5}) removePerson(label);
  EXPECT_EQ(ReadFile(kFeatureFile), "");
  EXPECT_FALSE(Exists(kSvmModel));
  EXPECT_EQ(ReadFile(kNamesFile), "");
  EXPECT_TRUE(listPeople().empty());
  Recogniser empty;
  EXPECT_FALSE(empty.ready());
  // Without a model identify reports label -1 instead of throwing.
  EXPECT_EQ(empty.identify(samplesOf(3)[0]).label, -1);
  EXPECT_THROW(removePerson(3), NotEnrolled);

  // 0 is a valid label, and a single person is enough for a model that loads.
  enrolPerson(0, "Di", samplesOf(0));
  SVM_FACE_LIBSVM classifier;
  EXPECT_EQ(classifier.loadModel(kSvmModel), 1);
  ASSERT_EQ(listPeople().size(), 1u);
  EXPECT_EQ(listPeople()[0].embeddings, 20);
}

TEST_F(People, UnknownLabelsChangeNothing) {
  const std::string features = ReadFile(kFeatureFile), model = ReadFile(kSvmModel), names = ReadFile(kNamesFile);
  EXPECT_THROW(removePerson(4), NotEnrolled);
  EXPECT_THROW(renamePerson(4, "Eve"), NotEnrolled);
  EXPECT_THROW(renamePerson(3, ""), HostError);
  // The names file holds one person per line, so a line break in a name would split the entry.
  EXPECT_THROW(renamePerson(3, "two\nlines"), HostError);
  EXPECT_EQ(ReadFile(kFeatureFile), features);
  EXPECT_EQ(ReadFile(kSvmModel), model);
  EXPECT_EQ(ReadFile(kNamesFile), names);
}

TEST_F(People, RenameKeepsLabelsAndEmbeddings) {
  renamePerson(5, "Bo Berg");
  const std::vector<Person> people = listPeople();
  ASSERT_EQ(people.size(), 3u);
  EXPECT_EQ(people[1].name, "Bo Berg");
  EXPECT_EQ(people[1].embeddings, 20);
  EXPECT_EQ(ReadFile(kNamesFile), "3 Ann Lee\n5 Bo Berg\n7 Cy <b>\n");
}

// A folder whose files disagree (lines without a names entry, a name
// without lines, as an interrupted removal leaves): every label is listed,
// can be named and can be removed.
TEST_F(People, FilesThatDisagree) {
  WriteFile(kNamesFile, "3 Ann Lee\n9 Gone\n");  // 5 and 7 have lines but no name
  std::vector<Person> people = listPeople();
  ASSERT_EQ(people.size(), 4u);
  // A label with lines but no names entry is listed under a placeholder made from its number.
  EXPECT_EQ(people[2].name, "label 7");
  EXPECT_EQ(people[3].label, 9);
  EXPECT_EQ(people[3].embeddings, 0);

  renamePerson(7, "Cy");
  // Label 9 exists only in the names file, so its removal succeeds with 0 embeddings instead of
  // throwing NotEnrolled.
  EXPECT_EQ(removePerson(9).embeddings, 0);
  EXPECT_EQ(ReadFile(kNamesFile), "3 Ann Lee\n7 Cy\n");
  EXPECT_EQ(lines(ReadFile(kFeatureFile)).size(), 60u);
  SVM_FACE_LIBSVM classifier;
  // Label 5 is still a class: the model follows the feature lines, not the names.
  EXPECT_EQ(classifier.loadModel(kSvmModel), 3);
}

}  // namespace
